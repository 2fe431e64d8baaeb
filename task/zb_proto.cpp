// Placeholder.
#include "task/zb_proto.hpp"
