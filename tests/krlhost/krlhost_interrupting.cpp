// krlhost with a stop at a known point, for the tests of its stop path; never installed. It runs
// the same program, through RunKrlhost, with a progress hook that stops the command as a signal
// would once the module's progress reaches KRLHOST_TEST_INTERRUPT_AT: SIGINT (Ctrl-C), or the
// signal KRLHOST_TEST_INTERRUPT_SIGNAL names. The real stop handler meets it.
#include <csignal>
#include <cstdint>
#include <cstdlib>

#include "krlhost/cli.h"
#include "krlhost/command.h"
#include "krlhost/system/host_platform.h"

int main(int argc, char** argv) {
    const char* at = std::getenv("KRLHOST_TEST_INTERRUPT_AT");
    const char* signal = std::getenv("KRLHOST_TEST_INTERRUPT_SIGNAL");
    const long stopAt = at == nullptr ? -1 : std::atol(at);
    const int stopSignal = signal == nullptr ? SIGINT : std::atoi(signal);
    if (stopAt >= 0) {
        krlhost::SetProgressHook([stopAt, stopSignal](int32_t done, int32_t) {
            if (done >= stopAt && !krlhost::StopRequested())
                krlhost::RequestStop(stopSignal);
        });
    }
    return krlhost::RunKrlhost(argc, argv);
}
