// nimbulark-service: the test service clients of Nimbulark talk to (see
// ZrServiceMain and ZrServiceOptions, or run it with --help).

#include <string>
#include <vector>

#include "zrservicemain.h"
#include "zrserviceoptions.h"

int main(int argc, char** argv) {
  // Before any thread exists, so every thread inherits the block and the
  // main thread alone receives the stop signals.
  ZrServiceMain::blockStopSignals();
  const std::vector<std::string> args(argv + 1, argv + argc);
  ZrServiceMain service(argc > 0 ? argv[0] : "nimbulark-service", ZrServiceOptions::parse(args));
  return service.run();
}
