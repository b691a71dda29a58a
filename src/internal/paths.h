// Installation paths, with their redirections for tests and demonstrations.
#pragma once

namespace bv {

// The value of the environment variable env (read with secure_getenv, so
// ignored in set-uid and set-gid programs) when set and not empty, else def.
const char *path_or_env(const char *env, const char *def);

}  // namespace bv
