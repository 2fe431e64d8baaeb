// Run and err status LEDs.
#pragma once
