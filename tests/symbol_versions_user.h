/* A use of the toolkit's fsopen and of the reader, which opens through it. */
#ifndef SYMBOL_VERSIONS_USER_H
#define SYMBOL_VERSIONS_USER_H

/* Writes a record to path (a new file) with fsopen under deny-write, checks that a second opening
 * for writing is refused and reads the record back with bopen; 0 when all went so, else 1, said
 * on standard error. The fsopen called must be the toolkit's, in libkiv.so.0. */
int UseToolkit(const char *path);

#endif
