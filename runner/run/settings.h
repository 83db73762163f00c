// The runner's switches (settings.def), read from the environment once at
// start-up into one record that every area reads.
#pragma once
#include <cstdio>

#define TARVEL_SETTING_flag bool
#define TARVEL_SETTING_on bool
#define TARVEL_SETTING_num long
#define TARVEL_SETTING_text const char *

struct tarvel_settings {
#define S(name, type, def, meaning) TARVEL_SETTING_##type name;
#include "runner/run/settings.def"
#undef S
};

// The defaults until tarvel_settings_read runs (first thing in main).
extern tarvel_settings g_settings;

// Reads every TARVEL_<NAME> of the list from the environment.
void tarvel_settings_read();
// One line per switch: name, type, default, value now, meaning.
void tarvel_settings_print(FILE *out);
