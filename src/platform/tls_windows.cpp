// Schannel, the system's own TLS: certificates from the Windows store, fixes through
// Windows Update. Schannel's automatic validation is off; the chain and the name are
// checked here after the handshake, so the checks are made also where a Schannel (Wine's)
// would skip them. TLS below 1.2 is neither offered nor accepted.

// The chain parameters with their URL retrieval time-out (set before any Windows header).
#define CERT_CHAIN_PARA_HAS_EXTRA_FIELDS
// winsock2.h before windows.h
#include <winsock2.h>
#include <ws2tcpip.h>

#include <windows.h>

#include <wincrypt.h>
#define SECURITY_WIN32
#define SCHANNEL_USE_BLACKLISTS  // for SCH_CREDENTIALS, which needs UNICODE_STRING
#include <subauth.h>

#include <schannel.h>
#include <security.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

#include "platform/tls.h"

namespace platform {

namespace {

std::wstring Widen(const std::string& s) {
  if (s.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<size_t>(std::max(n, 0)), L'\0');
  if (n > 0) MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

std::string Narrow(const wchar_t* w, size_t len) {
  if (len == 0) return {};
  const int wl = static_cast<int>(len);
  const int n = WideCharToMultiByte(CP_UTF8, 0, w, wl, nullptr, 0, nullptr, nullptr);
  std::string s(static_cast<size_t>(std::max(n, 0)), '\0');
  if (n > 0) WideCharToMultiByte(CP_UTF8, 0, w, wl, s.data(), n, nullptr, nullptr);
  return s;
}

// Words for the certificate verdicts that some systems (Wine) have no text for.
const char* CertErrorWords(DWORD code) {
  switch (static_cast<HRESULT>(code)) {
    case CERT_E_CN_NO_MATCH:
      return "the certificate is not for this name";
    case CERT_E_UNTRUSTEDROOT:
      return "the chain ends in a root that is not trusted";
    case CERT_E_CHAINING:
      return "no chain to a trusted root";
    case CERT_E_EXPIRED:
      return "the certificate has expired or is not yet valid";
    case CERT_E_WRONG_USAGE:
      return "the certificate is not for server authentication";
    case CERT_E_REVOKED:
      return "the certificate is revoked";
    default:
      return nullptr;
  }
}

// The system's text for a status code in the user's language, as UTF-8 without the
// trailing line break; the code in hex where the system has no text for it.
std::string SystemMessage(DWORD code) {
  wchar_t* buf = nullptr;
  const DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string text;
  if (n > 0 && buf) text = Narrow(buf, n);
  if (buf) LocalFree(buf);
  while (!text.empty() &&
         (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.')) {
    text.pop_back();
  }
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%08lx", static_cast<unsigned long>(code));
  if (text.empty() && CertErrorWords(code)) text = CertErrorWords(code);
  return text.empty() ? std::string(hex) : text + " (" + hex + ")";
}

// What is wrong with a chain, from its trust status bits.
std::string TrustStatusText(DWORD bits) {
  static constexpr std::pair<DWORD, const char*> kWords[] = {
      {CERT_TRUST_IS_PARTIAL_CHAIN, "no chain to a trusted root"},
      {CERT_TRUST_IS_UNTRUSTED_ROOT, "the chain ends in a root that is not trusted"},
      {CERT_TRUST_IS_NOT_TIME_VALID, "a certificate has expired or is not yet valid"},
      {CERT_TRUST_IS_NOT_SIGNATURE_VALID, "a signature does not verify"},
      {CERT_TRUST_IS_NOT_VALID_FOR_USAGE, "the certificate is not for server authentication"},
      {CERT_TRUST_IS_REVOKED, "a certificate is revoked"},
  };
  for (const auto& [bit, words] : kWords) {
    if (bits & bit) return words;
  }
  char hex[48];
  std::snprintf(hex, sizeof hex, "the chain does not verify (0x%08lx)",
                static_cast<unsigned long>(bits));
  return hex;
}

// The address bytes of an IP literal (4 or 16), or none for a host name.
std::vector<BYTE> IpBytes(const std::string& name) {
  in_addr v4{};
  if (inet_pton(AF_INET, name.c_str(), &v4) == 1) {
    const auto* p = reinterpret_cast<const BYTE*>(&v4);
    return {p, p + sizeof v4};
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, name.c_str(), &v6) == 1) {
    const auto* p = reinterpret_cast<const BYTE*>(&v6);
    return {p, p + sizeof v6};
  }
  return {};
}

// True when the certificate's subject alternative names hold this IP address. Only the
// IP entries count: an address written as a DNS name or in the subject does not.
bool CertHasIp(PCCERT_CONTEXT cert, const std::vector<BYTE>& ip) {
  const CERT_INFO* info = cert->pCertInfo;
  const CERT_EXTENSION* ext =
      CertFindExtension(szOID_SUBJECT_ALT_NAME2, info->cExtension, info->rgExtension);
  if (!ext) return false;
  CERT_ALT_NAME_INFO* names = nullptr;
  DWORD size = 0;
  if (!CryptDecodeObjectEx(X509_ASN_ENCODING, X509_ALTERNATE_NAME, ext->Value.pbData,
                           ext->Value.cbData, CRYPT_DECODE_ALLOC_FLAG, nullptr, &names, &size)) {
    return false;
  }
  bool found = false;
  for (DWORD i = 0; i < names->cAltEntry && !found; ++i) {
    const CERT_ALT_NAME_ENTRY& e = names->rgAltEntry[i];
    found = e.dwAltNameChoice == CERT_ALT_NAME_IP_ADDRESS && e.IPAddress.cbData == ip.size() &&
            std::memcmp(e.IPAddress.pbData, ip.data(), ip.size()) == 0;
  }
  LocalFree(names);
  return found;
}

constexpr DWORD kIgnoreNameMismatch = 0x00001000;  // SECURITY_FLAG_IGNORE_CERT_CN_INVALID
constexpr DWORD kTls12Plus = SP_PROT_TLS1_2_CLIENT | SP_PROT_TLS1_3_CLIENT;
constexpr DWORD kContextFlags = ISC_REQ_SEQUENCE_DETECT | ISC_REQ_REPLAY_DETECT |
                                ISC_REQ_CONFIDENTIALITY | ISC_REQ_ALLOCATE_MEMORY | ISC_REQ_STREAM |
                                ISC_REQ_MANUAL_CRED_VALIDATION | ISC_REQ_USE_SUPPLIED_CREDS;

// Frees an output token that Schannel allocated.
struct OutToken {
  SecBuffer buf{0, SECBUFFER_TOKEN, nullptr};
  ~OutToken() {
    if (buf.pvBuffer) FreeContextBuffer(buf.pvBuffer);
  }
  void AppendTo(std::string* out) const {
    if (buf.pvBuffer && buf.cbBuffer > 0)
      out->append(static_cast<const char*>(buf.pvBuffer), buf.cbBuffer);
  }
};

}  // namespace

struct TlsSession::Impl {
  std::string serverName;
  std::wstring target;   // SNI and the name the chain policy checks
  std::vector<BYTE> ip;  // set when serverName is an IP literal
  CredHandle cred{};
  CtxtHandle ctx{};
  bool haveCred = false, haveCtx = false;
  bool handshaking = true;  // also during a renegotiation the peer started
  std::string in;           // ciphertext received and not yet used
  SecPkgContext_StreamSizes sizes{};

  ~Impl() {
    if (haveCtx) DeleteSecurityContext(&ctx);
    if (haveCred) FreeCredentialsHandle(&cred);
  }

  // TLS 1.2 and 1.3 through the newer credential record; Windows versions that do not know
  // it (before Windows 10 1809) get TLS 1.2 only through the older one.
  SECURITY_STATUS Acquire() {
    TLS_PARAMETERS params{};
    params.grbitDisabledProtocols = static_cast<DWORD>(~kTls12Plus);
    SCH_CREDENTIALS creds{};
    creds.dwVersion = SCH_CREDENTIALS_VERSION;
    creds.dwFlags =
        SCH_CRED_MANUAL_CRED_VALIDATION | SCH_CRED_NO_DEFAULT_CREDS | SCH_USE_STRONG_CRYPTO;
    creds.cTlsParameters = 1;
    creds.pTlsParameters = &params;
    SECURITY_STATUS s =
        AcquireCredentialsHandleW(nullptr, const_cast<wchar_t*>(UNISP_NAME_W), SECPKG_CRED_OUTBOUND,
                                  nullptr, &creds, nullptr, nullptr, &cred, nullptr);
    if (s == SEC_E_OK) return s;
    SCHANNEL_CRED old{};
    old.dwVersion = SCHANNEL_CRED_VERSION;
    old.grbitEnabledProtocols = SP_PROT_TLS1_2_CLIENT;
    old.dwFlags =
        SCH_CRED_MANUAL_CRED_VALIDATION | SCH_CRED_NO_DEFAULT_CREDS | SCH_USE_STRONG_CRYPTO;
    return AcquireCredentialsHandleW(nullptr, const_cast<wchar_t*>(UNISP_NAME_W),
                                     SECPKG_CRED_OUTBOUND, nullptr, &old, nullptr, nullptr, &cred,
                                     nullptr);
  }

  // Feeds the handshake with what `in` holds (nothing on the very first call) until it is
  // done or needs more bytes from the peer. Tokens for the peer go to *toSend.
  Status Step(std::string* toSend, std::string* err) {
    int withoutClientCert = 0;
    for (;;) {
      if (haveCtx && in.empty()) return Status::kNeedMore;
      std::array<SecBuffer, 2> inBufs{};
      inBufs[0] = {static_cast<unsigned long>(in.size()), SECBUFFER_TOKEN, in.data()};
      inBufs[1] = {0, SECBUFFER_EMPTY, nullptr};
      SecBufferDesc inDesc{SECBUFFER_VERSION, 2, inBufs.data()};
      OutToken token;
      SecBufferDesc outDesc{SECBUFFER_VERSION, 1, &token.buf};
      unsigned long attrs = 0;
      const SECURITY_STATUS s = InitializeSecurityContextW(
          &cred, haveCtx ? &ctx : nullptr, target.empty() ? nullptr : target.data(), kContextFlags,
          0, 0, haveCtx ? &inDesc : nullptr, 0, haveCtx ? nullptr : &ctx, &outDesc, &attrs,
          nullptr);
      if (!haveCtx && (s == SEC_E_OK || s == SEC_I_CONTINUE_NEEDED)) haveCtx = true;
      if (s == SEC_E_INCOMPLETE_MESSAGE) return Status::kNeedMore;
      if (s != SEC_E_OK && s != SEC_I_CONTINUE_NEEDED && s != SEC_I_INCOMPLETE_CREDENTIALS) {
        *err = "handshake: " + SystemMessage(static_cast<DWORD>(s));
        return Status::kFailed;
      }
      // The server asked for a client certificate: there is none, so the same bytes go
      // in again and the handshake goes on without one.
      if (s == SEC_I_INCOMPLETE_CREDENTIALS) {
        if (++withoutClientCert > 2) {
          *err = "handshake: the server insists on a client certificate";
          return Status::kFailed;
        }
        continue;
      }
      token.AppendTo(toSend);
      // What the call did not use stays for the next one (a record of the next flight,
      // or application data after the last).
      if (inBufs[1].BufferType == SECBUFFER_EXTRA && inBufs[1].cbBuffer <= in.size()) {
        in.erase(0, in.size() - inBufs[1].cbBuffer);
      } else {
        in.clear();
      }
      if (s == SEC_E_OK) return Finish(err);
    }
  }

  Status Finish(std::string* err) {
    handshaking = false;
    SecPkgContext_ConnectionInfo info{};
    if (QueryContextAttributesW(&ctx, SECPKG_ATTR_CONNECTION_INFO, &info) != SEC_E_OK) {
      *err = "handshake: the protocol version is unknown";
      return Status::kFailed;
    }
    if ((info.dwProtocol & (SP_PROT_TLS1_2 | SP_PROT_TLS1_3)) == 0) {
      *err = "handshake: the server offers no TLS 1.2 or later";
      return Status::kFailed;
    }
    if (!VerifyPeer(err)) return Status::kFailed;
    const SECURITY_STATUS s = QueryContextAttributesW(&ctx, SECPKG_ATTR_STREAM_SIZES, &sizes);
    if (s != SEC_E_OK) {
      *err = "handshake: " + SystemMessage(static_cast<DWORD>(s));
      return Status::kFailed;
    }
    return Status::kOk;
  }

  bool Refuse(const std::string& why, std::string* err) {
    *err = "certificate of " + serverName + " not accepted: " + why;
    return false;
  }

  // The chain up to a root of the system's store, for server authentication, and the
  // name: a host name through the system's SSL policy, an IP address against the
  // certificate's IP entries.
  bool VerifyPeer(std::string* err) {
    PCCERT_CONTEXT cert = nullptr;
    if (QueryContextAttributesW(&ctx, SECPKG_ATTR_REMOTE_CERT_CONTEXT, &cert) != SEC_E_OK ||
        !cert) {
      return Refuse("the server sent no certificate", err);
    }
    char serverAuth[] = szOID_PKIX_KP_SERVER_AUTH;
    LPSTR usages[] = {serverAuth};
    CERT_CHAIN_PARA chainPara{};
    chainPara.cbSize = sizeof chainPara;
    chainPara.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
    chainPara.RequestedUsage.Usage.cUsageIdentifier = 1;
    chainPara.RequestedUsage.Usage.rgpszUsageIdentifier = usages;
    // Fetching a missing intermediate or root over the network may not stall the dial for
    // long (milliseconds; 0 would mean the system's default of 15 s).
    chainPara.dwUrlRetrievalTimeout = 2000;
    PCCERT_CHAIN_CONTEXT chain = nullptr;
    if (!CertGetCertificateChain(nullptr, cert, nullptr, cert->hCertStore, &chainPara, 0, nullptr,
                                 &chain)) {
      const DWORD code = GetLastError();
      CertFreeCertificateContext(cert);
      return Refuse(SystemMessage(code), err);
    }
    HTTPSPolicyCallbackData https{};
    https.cbStruct = sizeof https;
    https.dwAuthType = AUTHTYPE_SERVER;
    https.fdwChecks = ip.empty() ? 0 : kIgnoreNameMismatch;
    https.pwszServerName = ip.empty() ? target.data() : nullptr;
    CERT_CHAIN_POLICY_PARA policy{};
    policy.cbSize = sizeof policy;
    policy.pvExtraPolicyPara = &https;
    CERT_CHAIN_POLICY_STATUS status{};
    status.cbSize = sizeof status;
    const BOOL checked =
        CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain, &policy, &status);
    const DWORD chainErrors = chain->TrustStatus.dwErrorStatus;
    CertFreeCertificateChain(chain);
    const bool ipOk = ip.empty() || CertHasIp(cert, ip);
    CertFreeCertificateContext(cert);
    if (!checked) return Refuse(SystemMessage(GetLastError()), err);
    if (status.dwError != 0) return Refuse(SystemMessage(status.dwError), err);
    // The policy reads these too; checked again so that a policy that overlooks one
    // (revocation is not asked for, so its "unknown" flags do not count) cannot pass it.
    const DWORD fatal = chainErrors & ~static_cast<DWORD>(CERT_TRUST_REVOCATION_STATUS_UNKNOWN |
                                                          CERT_TRUST_IS_OFFLINE_REVOCATION);
    if (fatal != 0) return Refuse(TrustStatusText(fatal), err);
    if (!ipOk) return Refuse("the certificate does not name the address " + serverName, err);
    return true;
  }

  bool EncryptChunk(std::string_view plain, std::string* toSend, std::string* err) {
    std::string record(sizes.cbHeader + plain.size() + sizes.cbTrailer, '\0');
    std::memcpy(record.data() + sizes.cbHeader, plain.data(), plain.size());
    std::array<SecBuffer, 4> bufs{};
    bufs[0] = {sizes.cbHeader, SECBUFFER_STREAM_HEADER, record.data()};
    bufs[1] = {static_cast<unsigned long>(plain.size()), SECBUFFER_DATA,
               record.data() + sizes.cbHeader};
    bufs[2] = {sizes.cbTrailer, SECBUFFER_STREAM_TRAILER,
               record.data() + sizes.cbHeader + plain.size()};
    bufs[3] = {0, SECBUFFER_EMPTY, nullptr};
    SecBufferDesc desc{SECBUFFER_VERSION, 4, bufs.data()};
    const SECURITY_STATUS s = EncryptMessage(&ctx, 0, &desc, 0);
    if (s != SEC_E_OK) {
      *err = SystemMessage(static_cast<DWORD>(s));
      return false;
    }
    // Header, data and trailer lie back to back; the trailer may be shorter than allowed.
    toSend->append(record.data(), bufs[0].cbBuffer + bufs[1].cbBuffer + bufs[2].cbBuffer);
    return true;
  }
};

TlsSession::TlsSession(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TlsSession::~TlsSession() = default;

std::unique_ptr<TlsSession> TlsSession::Create(const std::string& serverName, std::string* err) {
  auto impl = std::make_unique<Impl>();
  impl->serverName = serverName;
  impl->target = Widen(serverName);
  impl->ip = IpBytes(serverName);
  const SECURITY_STATUS s = impl->Acquire();
  if (s != SEC_E_OK) {
    *err = "Schannel: " + SystemMessage(static_cast<DWORD>(s));
    return nullptr;
  }
  impl->haveCred = true;
  return std::unique_ptr<TlsSession>(new TlsSession(std::move(impl)));
}

TlsSession::Status TlsSession::Handshake(std::string_view received, std::string* toSend,
                                         std::string* err) {
  Impl& s = *impl_;
  if (!s.handshaking) return Status::kOk;
  s.in.append(received);
  return s.Step(toSend, err);
}

bool TlsSession::Encrypt(std::string_view plain, std::string* toSend, std::string* err) {
  Impl& s = *impl_;
  if (s.handshaking) {
    *err = "the handshake is not finished";
    return false;
  }
  while (!plain.empty()) {
    const size_t chunk = std::min<size_t>(plain.size(), s.sizes.cbMaximumMessage);
    if (!s.EncryptChunk(plain.substr(0, chunk), toSend, err)) return false;
    plain.remove_prefix(chunk);
  }
  return true;
}

TlsSession::Status TlsSession::Decrypt(std::string_view received, std::string* plain,
                                       std::string* toSend, std::string* err) {
  Impl& s = *impl_;
  s.in.append(received);
  for (;;) {
    if (s.handshaking) {
      // A renegotiation or post-handshake message the peer started: the handshake takes
      // the bytes until it is done again (and the peer is verified again).
      const Status st = s.Step(toSend, err);
      if (st == Status::kNeedMore) return Status::kOk;
      if (st == Status::kFailed) return st;
    }
    if (s.in.empty()) return Status::kOk;
    std::array<SecBuffer, 4> bufs{};
    bufs[0] = {static_cast<unsigned long>(s.in.size()), SECBUFFER_DATA, s.in.data()};
    bufs[1] = bufs[2] = bufs[3] = {0, SECBUFFER_EMPTY, nullptr};
    SecBufferDesc desc{SECBUFFER_VERSION, 4, bufs.data()};
    const SECURITY_STATUS st = DecryptMessage(&s.ctx, &desc, 0, nullptr);
    if (st == SEC_E_INCOMPLETE_MESSAGE) return Status::kOk;
    if (st == SEC_I_CONTEXT_EXPIRED) return Status::kClosed;
    if (st != SEC_E_OK && st != SEC_I_RENEGOTIATE) {
      *err = SystemMessage(static_cast<DWORD>(st));
      return Status::kFailed;
    }
    // The plaintext lies inside `in`: copy it out before `in` is cut.
    size_t extra = 0;
    for (const SecBuffer& b : bufs) {
      if (b.BufferType == SECBUFFER_DATA && b.pvBuffer && b.cbBuffer > 0) {
        plain->append(static_cast<const char*>(b.pvBuffer), b.cbBuffer);
      }
      if (b.BufferType == SECBUFFER_EXTRA) extra = std::min<size_t>(b.cbBuffer, s.in.size());
    }
    s.in.erase(0, s.in.size() - extra);
    if (st == SEC_I_RENEGOTIATE) s.handshaking = true;
  }
}

}  // namespace platform
