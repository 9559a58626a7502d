// Desktop entries as the XDG specifications lay them out: the user's data folder and ".desktop"
// files of type Application or Link.
#pragma once

// The user's data folder: $XDG_DATA_HOME (an absolute path), else ~/.local/share with the home
// from $HOME or the password entry. Returns buf.
char *linux_desktop_data_home(char *buf, int size);
// Writes a desktop entry at path: a Link for a target holding "://", else an Application that runs
// the quoted target with args (in workdir when given); name is the entry's Name. Values with
// control characters are refused. 1 when saved; nothing is left behind on failure.
int linux_desktop_write(const char *path, const char *target, const char *args, const char *workdir,
                        const char *name);
