// The host page the runner reasons about. Linux here maps in 4 KiB pages, the
// target host in 16 KiB ones; every placement the runner makes is 16 KiB aligned.
#pragma once
#include <cstdint>

constexpr uint64_t TARVEL_PAGE = 16384;

constexpr uint64_t tarvel_page_down(uint64_t a) { return a & ~(TARVEL_PAGE - 1); }
constexpr uint64_t tarvel_page_up(uint64_t a) { return (a + TARVEL_PAGE - 1) & ~(TARVEL_PAGE - 1); }
