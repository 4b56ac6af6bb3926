// Preloaded into Quenlo: holds its first look at the X11 tray selection between the
// request reaching the server and the answer being read, until the test has started a
// tray. The tray's announcement then arrives with the answer that says no tray runs.
//   LD_PRELOAD=<this> QUENLO_TRAY_LOOKUP=<prefix>: <prefix>.held is made when held;
//   the look goes on once <prefix>.go exists.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#include <xcb/xcb.h>

static xcb_connection_t* held_connection;
static unsigned held_sequence;
static int done;

static xcb_atom_t tray_atom(void)
{
    static xcb_atom_t atom = XCB_ATOM_NONE;
    if (atom == XCB_ATOM_NONE) {
        // Atoms are the server's: a connection of our own finds the same number.
        xcb_connection_t* own = xcb_connect(NULL, NULL);
        const char* name = "_NET_SYSTEM_TRAY_S0";
        xcb_intern_atom_reply_t* reply
            = xcb_intern_atom_reply(own, xcb_intern_atom(own, 0, (uint16_t)strlen(name), name), NULL);
        atom = reply ? reply->atom : XCB_ATOM_NONE;
        free(reply);
        xcb_disconnect(own);
    }
    return atom;
}

xcb_get_selection_owner_cookie_t xcb_get_selection_owner(xcb_connection_t* c, xcb_atom_t selection)
{
    xcb_get_selection_owner_cookie_t (*real)(xcb_connection_t*, xcb_atom_t)
        = dlsym(RTLD_NEXT, "xcb_get_selection_owner");
    xcb_get_selection_owner_cookie_t cookie = real(c, selection);
    if (!done && !held_connection && selection == tray_atom()) {
        held_connection = c;
        held_sequence = cookie.sequence;
    }
    return cookie;
}

xcb_get_selection_owner_reply_t* xcb_get_selection_owner_reply(xcb_connection_t* c,
                                                               xcb_get_selection_owner_cookie_t cookie,
                                                               xcb_generic_error_t** e)
{
    xcb_get_selection_owner_reply_t* (*real)(xcb_connection_t*, xcb_get_selection_owner_cookie_t,
                                             xcb_generic_error_t**)
        = dlsym(RTLD_NEXT, "xcb_get_selection_owner_reply");
    const char* prefix = getenv("QUENLO_TRAY_LOOKUP");
    if (!done && prefix && c == held_connection && cookie.sequence == held_sequence) {
        done = 1;
        xcb_flush(c);
        usleep(300 * 1000); // the server answers: no tray yet
        char path[4096];
        snprintf(path, sizeof path, "%s.held", prefix);
        fclose(fopen(path, "w"));
        snprintf(path, sizeof path, "%s.go", prefix);
        for (int i = 0; i < 200 && access(path, F_OK) != 0; ++i)
            usleep(100 * 1000);
    }
    return real(c, cookie, e);
}
