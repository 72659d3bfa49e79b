/* The module's resources: registration records, version block, description, About dialog
 * and string table, each defined once in resources.cpp from the texts of resource_texts.h. The bytes
 * are those a host reads, so a build-time tool can also dump them to files for a Windows
 * resource script.
 *
 *   type "PIMI", id 1      registration record, 96 bytes: the record proper ends with the
 *                          extension list at byte 94 (FormatInfo, from byte 12, runs to its
 *                          offset 82); the storage is rounded up to a multiple of four with
 *                          zero bytes
 *   type "_QPIF", id 1     32 bytes: int16 3, "Kinorelle", zeros
 *   type "VERSION", id 1   the 16-bit Windows version block
 *   type "DESCRIPTION", 0  the module description, zero-terminated
 *   type "DIALOG", 16000   the About dialog, 16-bit dialog template
 *   type "STRING", n       string n of the string table, zero-terminated; the size counts the
 *                          zero */
#ifndef KRL_RESOURCES_RESOURCES_H
#define KRL_RESOURCES_RESOURCES_H

#include <stdint.h>

#include "resource_texts.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct ModuleResource {
    const char* type;
    uint16_t id;
    const uint8_t* bytes;
    uint32_t size;
} ModuleResource;

/* Bytes of resource (type, id) and their count, or null with *size 0. */
const void* FindModuleResource(const char* type, uint16_t id, uint32_t* size);

/* Every resource of the module, for tools that write them out; *count gets their number. */
const ModuleResource* ModuleResources(uint32_t* count);

#ifdef __cplusplus
}
#endif

#endif
