// PIO lines through the board's PIO driver.
#pragma once
