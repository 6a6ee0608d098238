// Write protection, erase, program and compare of the current host's ROM.
#pragma once
#include <cstdint>

#include "fwtool/interctl/status.h"
#include "fwtool/spirom/spi_models.h"

kvx_status interctl_spirom_writeprotect_enable(int nEnable);
kvx_status interctl_spirom_erase(const SpiModel* part, uint32_t start, uint32_t size, int whole);
kvx_status interctl_write_section(const SpiModel* part, const uint8_t* src, uint32_t offset, uint32_t size,
                                  uint8_t retry);
kvx_status interctl_compare_section(const uint8_t* expected, uint32_t offset, uint32_t size, uint8_t retry);
kvx_status compare_bytes(const uint8_t* a, const uint8_t* b, uint32_t length);
