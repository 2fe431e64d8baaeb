// Digital inputs into the register image.
#pragma once

void di_init();
void di_input();
