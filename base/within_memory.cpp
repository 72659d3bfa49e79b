/*
 * Runs a command and passes its Status on unchanged, or turns a thrown allocation, length or
 * system error into a failure about what that ends with nothing; other exceptions go on to the
 * caller.
 */
#include "within_memory.h"

#include <new>
#include <stdexcept>
#include <system_error>

#include "base/quote.h"

namespace krl {

Status WithinMemory(const std::string& what, const std::string& nothing, const std::function<Status()>& command) {
    try {
        return command();
    } catch (const std::bad_alloc&) {
        return Fail(what, "not enough memory; " + nothing);
    } catch (const std::length_error&) {
        // Containers throw this for a size beyond their maximum, before they try to allocate.
        return Fail(what, "not enough memory (a size too large to hold); " + nothing);
    } catch (const std::system_error& e) {
        // What std::thread throws when the system refuses a thread: its stack found no room.
        if (e.code() == std::errc::resource_unavailable_try_again || e.code() == std::errc::not_enough_memory)
            return Fail(what, "not enough memory for a thread; " + nothing);
        return Fail(what, std::string(e.what()) + "; " + nothing);
    }
}

} // namespace krl
