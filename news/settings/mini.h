// A connection's group rights and transfer limits from its domain's usergroup and area rows
// (the access_link of news/settings/setdomain.h).
#pragma once

struct access_link;

// Rebuilds the group lists and the user limits from the usergroup rows. 1.
int mini_usergroup(access_link *s);
// Adds the matching area rows; 1 with the last matching row's name in area (ACCESS_AREA_SIZE
// bytes), 0 when none matched (area untouched).
int mini_area(access_link *s, char *area);
