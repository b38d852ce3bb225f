// A Windows program without a console gets no console signals: closing its window is how
// it is asked to stop, and that ends the event loop already.

#include "app/stop_signals.hpp"

namespace cvh::app {

void quit_on_stop_signals() {}

}  // namespace cvh::app
