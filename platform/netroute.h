// The host's routing table as the target host's route dump gives it: the
// gateways of its IPv4 routes to 0.0.0.0 that have one, in table order.
#pragma once
#include <cstdint>

// Up to max gateways (IPv4, network byte order); returns how many.
int tarvel_default_gateways(uint32_t *out, int max);
