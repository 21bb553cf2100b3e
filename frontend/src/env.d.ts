// Asset imports that Vite resolves to the URL of the emitted file.
declare module '*?url' {
  const url: string;
  export default url;
}
declare module '*.png' {
  const url: string;
  export default url;
}
declare module '*.css';
