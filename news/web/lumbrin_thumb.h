// Thumbnails of pictures: decode a JPEG, GIF or PNG file, fit it into a box keeping its shape and
// write it in the same format.
#pragma once

enum {
  LBR_THUMB_FILE_MAX = 2000000,  // a source file of this size or more is not decoded
  LBR_THUMB_SIDE_MAX = 10000,    // a source announcing more points on a side is refused unread
};

// Writes the thumbnail of source into thumb within box_w by box_h points; *w and *h get its size.
// 1 on success.
int get_thumbnail(const char *source, int box_w, int box_h, int *w, int *h, const char *thumb);
// The picture size a file's header announces, read without decoding. 1 when it could be read.
int lbr_image_header_size(const char *path, int *w, int *h);
// 1 for ".jpg", ".jpeg", ".gif" and ".png" names, ignoring case.
int lbr_is_resizable(const char *name);
