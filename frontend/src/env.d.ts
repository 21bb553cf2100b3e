// Asset imports that Vite resolves to the URL of the emitted file.
declare module '*?url' {
  const url: string;
  export default url;
}
// A file's text, as Vite reads it.
declare module '*?raw' {
  const text: string;
  export default text;
}
declare module '*.png' {
  const url: string;
  export default url;
}
declare module '*.css';
