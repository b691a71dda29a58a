/*
 * Resolves installation paths from the environment, treating an empty variable like an unset one.
 */
#include "internal/paths.h"

#include <cstdlib>

namespace bv {

const char *path_or_env(const char *env, const char *def) {
    const char *v = secure_getenv(env);
    return (v && *v) ? v : def;
}

}  // namespace bv
