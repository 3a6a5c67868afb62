// Local times, converted exactly as mktime converts them but without a
// system call per date: the zone is read once, and the start of each day
// is converted once and remembered. Where TZ is unset, as under cron and
// systemd, the C library would otherwise examine /etc/localtime again at
// every conversion.
#ifndef AGETRIM_ZONE_H
#define AGETRIM_ZONE_H

#include <ctime>

// Converts the broken-down local time tm (its tm_isdst as given) into *t,
// as mktime would; false where mktime fails. tm is not changed.
bool local_time(const struct tm &tm, time_t *t);
// Forgets the days converted, for a zone that changed since (TZ set anew).
void forget_local_times();

#endif
