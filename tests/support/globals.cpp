// The process-wide records that every program linking the library defines.
#include "brivane/libbvl.h"

struct config my_config;
struct bvl my_bvl;
SETTINGS my_settings;
USER my_user;
volatile sig_atomic_t sigint_received = 'N';
