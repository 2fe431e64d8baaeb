// TMP100 temperature sensor on I2C bus 0.
#pragma once

int tmp100_init();
float tmp100_read(int fd);
