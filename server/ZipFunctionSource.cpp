/*
 * Wraps libzip's creation of callback sources and turns its failure into an exception.
 */
#include "server/ZipFunctionSource.h"

#include <stdexcept>
#include <string>

namespace pelquin {

zip_source_t* make_function_source(zip_source_callback callback, void* state) {
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* source = zip_source_function_create(callback, state, &error);
    if (source == nullptr) {
        // Copied first, because the text may belong to the error object freed next.
        const std::string text = zip_error_strerror(&error);
        zip_error_fini(&error);
        throw std::runtime_error(text);
    }
    zip_error_fini(&error);
    return source;
}

}  // namespace pelquin
