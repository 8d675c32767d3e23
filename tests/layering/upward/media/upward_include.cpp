// A media file that reaches up into app/: the layering check must refuse it.
#include "app/player.h"
#include "protocol/packet.h"
