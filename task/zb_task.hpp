// Placeholder.
#pragma once

void* zb_task(void* argv);
