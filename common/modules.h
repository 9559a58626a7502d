// The catalogue of authentication modules, "modules.dat" in the working folder (the server's
// home): one line per module, followed by the rows of settings it understands; and the settings
// of one module, the catalogue's rows combined with the module's own ini file.
#pragma once

struct vini_handle;

enum {
  MODULE_TEXT = 1000,
  // Flags of a module.
  MODULE_CONF_TRUE = 1,      // the flag field is a truth word
  MODULE_NOCONF = 2,         // the flag field is "NOCONF": not configured on the web
  // Flags of a setting.
  MODULE_CMDLINE = 1,
  MODULE_CHECKBOX = 2,
  MODULE_INI_ONLY = 4,       // named only by the module's ini file
  MODULE_NOT_EMPTY = 8,
  MODULE_MULTI = 16,
};

// A node of the module list or of one module's settings list:
//   field   module list                         settings list
//   name    module name                         setting name
//   label   program file name                   label shown
//   value   ini file name                       value
//   desc    fifth field of the line (unused)    description
//   type    link (where to get the module)      input type, always "text"
struct module_entry {
  char name[MODULE_TEXT];
  char label[MODULE_TEXT];
  char value[MODULE_TEXT];
  char desc[MODULE_TEXT];
  char type[MODULE_TEXT];
  int flags;
  module_entry *next;
};

// Reads "modules.dat" and stores its modules, in file order, in *slot (an older list there is
// freed). 1; 0 with *slot as it was when the file cannot be read.
int module_list_load(module_entry **slot);
// The module of that name without regard to case, or NULL.
module_entry *module_find(module_entry *list, const char *name);
// A new settings list of the module: its catalogue rows, then the settings only its ini file
// names, in the order they were made. NULL when "modules.dat" cannot be read.
module_entry *module_settings_load(vini_handle *view, module_entry *module);
// The first node of exactly that name, or NULL.
module_entry *module_setting_find(module_entry *list, const char *name);
int module_list_free(module_entry **list);
