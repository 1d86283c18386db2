/* The start-up reference: a static program that prints one line and exits.
 * Timed as the plugin is, it gives what starting any process costs on this
 * machine, so the plugin's start-up can be read as a multiple of it. */
#include <stdio.h>

int main(void) {
  puts("reference");
  return 0;
}
