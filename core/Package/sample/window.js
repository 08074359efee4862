// What every sample page shares: its window's size and place on load, a
// close button, and the answer to the close box.
function SampleWindow(width, height) {
  window.addEventListener("load", function () {
    cefWindow.SetWindowPos(0, 0, 0, width, height, 0);
    cefWindow.CenterWindow();
    cefWindow.ShowWindow(true);
  });
}
function CloseWindow() {
  cefWindow.CloseWindow();
}
