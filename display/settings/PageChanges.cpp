/*
 * Lets plain functions emit the two page signals through one object made at first use.
 */
#include "display/settings/PageChanges.h"

PageChanges *PageChanges::instance() {
    static PageChanges *one = new PageChanges;
    return one;
}

void settings_refresh_camera() {
    emit PageChanges::instance()->devices();
}

void settings_refresh_perms() {
    emit PageChanges::instance()->permissions();
}
