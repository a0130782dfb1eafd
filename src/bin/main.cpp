#include "config/cli.h"
#include "util/log.h"
#include "util/panic.h"

namespace {

int run(int argc, char** argv) {
  selvane::util::init_logging();
  auto config = selvane::config::CliConfig::parse(argc, argv);
  selvane::util::logger("selvane")->info("Command line read: network {}, store {}, identifier {}",
                                         selvane::config::network_name(config.btc_network),
                                         config.db.string(), config.identifier);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const selvane::util::Panic&) {
    // Already reported by the panic hook.
    return selvane::util::kPanicExitStatus;
  }
}
