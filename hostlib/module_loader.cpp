// Module loading, the same on every system over SharedLibrary.
#include "module_loader.h"

namespace krl {

// Opens the library, looks up its entry point and hands both to a new Module, so a failure at
// either step returns a status and no Module.
Expected<std::unique_ptr<Module>> Module::Load(const std::string& path, bool* loaderRefused) {
    if (loaderRefused != nullptr)
        *loaderRefused = false;
    auto library = SharedLibrary::Open(path);
    if (!library) {
        if (loaderRefused != nullptr)
            *loaderRefused = true;
        return library.status();
    }
    auto entry = reinterpret_cast<PluginEntryProc>((*library)->Symbol("ENTRYPOINT1"));
    // loaderRefused stays false here: the system did load the file.
    if (entry == nullptr)
        return Status::Failed("not a format module: it has no ENTRYPOINT1");
    // The constructor is private, so std::make_unique could not call it.
    std::unique_ptr<Module> module(new Module);
    module->library_ = std::move(*library);
    module->entry_ = entry;
    module->path_ = path;
    return module;
}

} // namespace krl
