// Marks the functions a library exports by name; everything else stays inside it.
#pragma once

#if defined(_WIN32)
#define OVX_EXPORT __declspec(dllexport)
#else
#define OVX_EXPORT __attribute__((visibility("default")))
#endif
