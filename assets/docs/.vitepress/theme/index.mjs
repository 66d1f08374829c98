// The default theme, in the project's colours.
import DefaultTheme from 'vitepress/theme';
import './vantu.css';

export default DefaultTheme;
