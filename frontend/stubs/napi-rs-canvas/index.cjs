// Stand-in for @napi-rs/canvas (see frontend/README.md): pdf.js only loads it
// when it runs under Node, which the front-end never does.
throw new Error("@napi-rs/canvas is not installed: VelcorPDF's front-end replaces it with a stub");
