/* The mark of the library's public names. Built as a shared library, libkiv exports these alone;
 * every other name of it is hidden. The Windows build is a static library only, where no mark is
 * needed. */
#ifndef KIV_EXPORT_H
#define KIV_EXPORT_H

#if defined(__GNUC__) && !defined(_WIN32)
#define KIV_EXPORT __attribute__((visibility("default")))
#else
#define KIV_EXPORT
#endif

#endif
