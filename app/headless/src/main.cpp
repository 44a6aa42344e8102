// nimbulark-headless: the Nimbulark client library without a user interface
// (see ZrHeadlessMain and ZrHeadlessOptions, or run it with --help).

#include <string>
#include <vector>

#include "zrheadlessmain.h"
#include "zrheadlessoptions.h"

int main(int argc, char** argv) {
  // Before any thread exists, so every thread inherits the block and the
  // main thread alone receives the stop signals.
  ZrHeadlessMain::blockStopSignals();
  const std::vector<std::string> args(argv + 1, argv + argc);
  ZrHeadlessMain headless(argc > 0 ? argv[0] : "nimbulark-headless", ZrHeadlessOptions::parse(args));
  return headless.run();
}
