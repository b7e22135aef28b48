// A library file that draws windows itself.
#include <gtk/gtk.h>
