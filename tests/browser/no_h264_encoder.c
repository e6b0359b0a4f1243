/* Stand-in for the one video encoder library Debian's Chromium links. The browser
 * binary is linked with immediate binding against it and imports exactly these two
 * names, used only to send video over WebRTC: the binary needs them to load, and
 * playback never calls them. Nothing is encoded here: creating an encoder fails
 * and writes nothing, destroying one does nothing. */

__attribute__((visibility("default"))) int WelsCreateSVCEncoder(void **encoder)
{
    (void)encoder;
    return 1;
}

__attribute__((visibility("default"))) void WelsDestroySVCEncoder(void *encoder)
{
    (void)encoder;
}
