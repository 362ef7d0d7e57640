#pragma once

#include <zip.h>

namespace pelquin {

// A libzip source that calls `callback` with `state`; throws std::runtime_error with libzip's
// text when libzip cannot make one.
zip_source_t* make_function_source(zip_source_callback callback, void* state);

}  // namespace pelquin
