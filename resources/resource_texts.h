/* Every text and number of the module's resources, shared by the byte definitions in
 * resources.cpp and by a Windows resource script: only #define lines, so that both C and the
 * resource compiler's preprocessor can read this file. CR bytes are written as the octal
 * escape \015, which both understand. */
#ifndef KRL_RESOURCES_RESOURCE_TEXTS_H
#define KRL_RESOURCES_RESOURCE_TEXTS_H

/* ---- Ids ---- */
#define KRL_ABOUT_DIALOG_ID 16000
#define KRL_INVALID_IMAGE_STRING_ID 16001
#define KRL_TITLE_STRING_ID 20001
#define KRL_REGISTRATION_ID 1 /* PIMI, _QPIF and the version block */

/* ---- String table ---- */
/* One literal on one line: a resource compiler does not join adjacent strings. */
#define KRL_STR_INVALID_IMAGE "This image is no longer a valid Kinorelle (image size\015or number of channels has been altered).\015It cannot be saved in Kinorelle format."
#define KRL_STR_TITLE "Kinorelle"

/* ---- Registration ---- */
#define KRL_FORMAT_NAME "Kinorelle"
#define KRL_DESCRIPTION "Kinorelle Vendra plugin file format"
#define KRL_FILE_NAME "Kinorelle.QPI"

/* ---- Version block ---- */
#define KRL_VERSION_PARTS 2, 80, 128, 0 /* most significant part first */
#define KRL_VERSION_TEXT "2.51"
#define KRL_VERSION_FLAGS_MASK 0x3F
#define KRL_VERSION_FLAGS 0x2   /* pre-release */
#define KRL_VERSION_OS 0x10001L /* 16-bit Windows on DOS */
#define KRL_VERSION_TYPE 2      /* dynamic library */
#define KRL_VERSION_LANGUAGE 0x0409
#define KRL_VERSION_CODEPAGE 1252
#define KRL_VERSION_BLOCK "040904E4"
#define KRL_VER_COMPANY "Vendra"
#define KRL_VER_DESCRIPTION KRL_DESCRIPTION
#define KRL_VER_INTERNAL_NAME "KRL"
#define KRL_VER_LEGAL "Freely redistributable"
#define KRL_VER_PRODUCT "Kinorelle format module"

/* ---- About dialog 16000: 125 x 92 dialog units at 0, 0, font 8 point "Helv", no caption,
 * five centred static texts with id -1 ---- */
#define KRL_ABOUT_STYLE 0x800000C0L /* WS_POPUP | DS_MODALFRAME | DS_SETFONT */
#define KRL_ABOUT_X 0
#define KRL_ABOUT_Y 0
#define KRL_ABOUT_CX 125
#define KRL_ABOUT_CY 92
#define KRL_ABOUT_FONT_SIZE 8
#define KRL_ABOUT_FONT "Helv"
#define KRL_ABOUT_CONTROL_STYLE 0x50020001L /* WS_CHILD | WS_VISIBLE | WS_GROUP | SS_CENTER */
#define KRL_ABOUT_CONTROL_ID (-1)
#define KRL_ABOUT_LINE1 "Kinorelle"
#define KRL_ABOUT_LINE2 "(c) 2026 Kinorelle team" /* short enough for its 115-unit line */
#define KRL_ABOUT_LINE3 KRL_VERSION_TEXT
#define KRL_ABOUT_LINE4 "A plug-in image format module that reads and writes"
#define KRL_ABOUT_LINE5 "Vendra's Sequencia's Kinorelle format."
/* X(text, x, y, cx, cy) once per control, in template order. */
#define KRL_ABOUT_CONTROLS(X)                                                                          \
    X(KRL_ABOUT_LINE1, 5, 10, 115, 12)                                                                 \
    X(KRL_ABOUT_LINE2, 5, 25, 115, 12)                                                                 \
    X(KRL_ABOUT_LINE3, 5, 40, 115, 12)                                                                 \
    X(KRL_ABOUT_LINE4, 5, 60, 115, 16)                                                                 \
    X(KRL_ABOUT_LINE5, 5, 76, 115, 8)
#define KRL_ABOUT_CONTROL_COUNT 5

#endif
