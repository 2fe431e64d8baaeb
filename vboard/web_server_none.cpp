// A vboard built without an HTTP library (the board build's) serves no page.
#include "web.hpp"

web_started web_start(const web_config&, const std::string&, int)
{
    return {-1, "this vboard is built without its page"};
}

void web_stop()
{
}
