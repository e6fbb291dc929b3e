#include "store/settings.h"

namespace tarny {

Settings settings;

}  // namespace tarny
