// The sign-in page says why it is shown again after a refused sign-in.
'use strict';
if (new URLSearchParams(window.location.search).get('failed') === '1') {
  document.getElementById('failed').hidden = false;
}
