// Process entry: station code, command line, banner, configuration, then the service.
#include "globals.h"
#include "log.h"

int main(int /*argc*/, char** /*argv*/) {
  InitProcess();
  LOG("vesktx", fzdm);
  return 0;
}
