// The module's resources.
#include "resources.h"

const void* FindModuleResource(const char*, uint16_t, uint32_t* size) {
    *size = 0;
    return nullptr;
}
