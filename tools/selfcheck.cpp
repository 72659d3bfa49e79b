// Loads a format module as a host would and makes one call of its entry point: a read
// prepare with a sufficient memory offer, which must succeed and create the module's state.
#include <cstdio>
#include <string>

#include "hostlib/host.h"
#include "hostlib/module_loader.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: krl_selfcheck MODULE.QPI\n");
        return 2;
    }
    auto module = krl::Module::Load(argv[1]);
    if (!module) {
        std::fprintf(stderr, "krl_selfcheck: %s: %s\n", argv[1], module.status().text().c_str());
        return 1;
    }
    krl::Host host;
    host.SetEntry((*module)->entry());
    int16 result = host.Call(selectorReadPrepare);
    bool ok = result == resultOk && host.stateSlot() != nullptr && host.record().maxData == 0;
    std::printf("%s: ENTRYPOINT1(read prepare) -> %d, state %s: %s\n", argv[1], result,
                host.stateSlot() != nullptr ? "created" : "missing", ok ? "ok" : "FAILED");
    return ok ? 0 : 1;
}
