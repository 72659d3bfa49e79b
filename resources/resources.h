/* The module's resources: registration records, version block, description, About dialog
 * and string table, each defined once in resources.cpp. */
#ifndef KRL_RESOURCES_RESOURCES_H
#define KRL_RESOURCES_RESOURCES_H

#include <stdint.h>

/* Bytes of resource (type, id) and their count, or null with *size 0. */
const void* FindModuleResource(const char* type, uint16_t id, uint32_t* size);

#endif
