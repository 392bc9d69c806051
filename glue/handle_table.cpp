// The one handle table of the process (see handle_table.h).
#include "glue/handle_table.h"

namespace qv::glue {

HandleTable& handles() {
  static HandleTable table;
  return table;
}

}  // namespace qv::glue
