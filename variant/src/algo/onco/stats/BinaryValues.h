// Values of the binary partial files this folder writes and reads back in
// the same build: native byte order, no padding beyond the type's own.
#pragma once

#include <cstdio>

namespace binary_values {

template <class T>
bool put(FILE* out, const T& value) {
    return fwrite(&value, sizeof value, 1, out) == 1;
}

template <class T>
bool get(FILE* in, T& value) {
    return fread(&value, sizeof value, 1, in) == 1;
}

}  // namespace binary_values
