// Digital outputs from the coils.
#pragma once

void do_init();
void do_output();
