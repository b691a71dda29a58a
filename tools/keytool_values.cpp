// bvkeytool subcommands for configuration and database values.
#include "keytool.h"

namespace bv::keytool {

const std::vector<Command> &extra_commands() {
    static const std::vector<Command> list = {};
    return list;
}

}  // namespace bv::keytool
