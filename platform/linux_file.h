// Descriptor settings for files the server reads often.
#pragma once

// Reads through the descriptor leave the file's access time alone (O_NOATIME): a read then costs
// no access-time check. Only the file's owner may set it; elsewhere the descriptor stays as it was.
void linux_file_no_atime(int fd);
