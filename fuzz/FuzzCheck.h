#pragma once

#include <cstdio>
#include <cstdlib>

// Aborts the fuzz run, naming the property that failed, when `condition` is false: a finding
// that is no crash by itself (a wrong result) is reported as one.
#define FUZZ_CHECK(condition)                                                                  \
    do {                                                                                       \
        if (!(condition)) {                                                                    \
            std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
            std::abort();                                                                      \
        }                                                                                      \
    } while (false)
