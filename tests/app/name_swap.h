#pragma once
// Replaces a file by another under its name right after the program's first
// look at that name (a stat or an open), for tests of what a handler does
// when the file changes between its looks. Linked into one test program only:
// it interposes the C library's open and stat calls for the whole process.

#ifdef __cplusplus
extern "C" {
#endif

// Arms the swap: after the first stat or open of `path`, `replacement` is
// renamed over it. Both are copied.
void name_swap_arm(const char* path, const char* replacement);
// Whether the swap has happened since it was armed.
int name_swap_done(void);

#ifdef __cplusplus
}
#endif
