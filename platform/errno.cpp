/*
 * Turns host error numbers into Linux ones, as they are on this host and by a linear search of
 * number pairs for macOS.
 */
#include "platform/errno.h"

int tarvel_lx_errno(int host) { return host; }

// Swapped numbers need both directions listed: 11 gives 35 and 35 gives 11.
const tarvel_errno_pair tarvel_mac_errno_table[] = {
    {11, 35},  {35, 11},  {36, 115}, {37, 114}, {38, 88},  {39, 89},  {40, 90},  {41, 91},
    {42, 92},  {43, 93},  {44, 94},  {45, 95},  {46, 96},  {47, 97},  {48, 98},  {49, 99},
    {50, 100}, {51, 101}, {52, 102}, {53, 103}, {54, 104}, {55, 105}, {56, 106}, {57, 107},
    {58, 108}, {59, 109}, {60, 110}, {61, 111}, {62, 40},  {63, 36},  {64, 112}, {65, 113},
    {66, 39},  {69, 122}, {70, 116}, {77, 37},  {78, 38},  {84, 75},  {89, 125}, {90, 43},
    {91, 42},  {92, 84},  {94, 74},  {100, 71}, {102, 95},
};
const int tarvel_mac_errno_count = sizeof tarvel_mac_errno_table / sizeof tarvel_mac_errno_table[0];

int tarvel_mac_lx_errno(int mac) {
    for (int i = 0; i < tarvel_mac_errno_count; i++)
        if (tarvel_mac_errno_table[i].host == mac) return tarvel_mac_errno_table[i].lx;
    // Reached only by unlisted numbers: 12 stays 12, 71 becomes 5.
    return mac < 35 ? mac : 5;
}
